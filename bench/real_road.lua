-- wrk script for the real-road benchmark: every request is a sign-in for one profile with the
-- allowed Origin, a redirect_uri and a nonce of its own; an answer counts as a sign-in only when
-- it is the JSON redirect to that redirect_uri with the handle and an assertion, anything else
-- (an error answer, another status) as a failure. The run ends with one machine-readable line;
-- with one connection it also names the last answer's redirect and its nonce, for a check of the
-- signature.
local origin = os.getenv("ROAD_ORIGIN") or "http://127.0.0.1"
local handle = os.getenv("ROAD_HANDLE") or "site"
local redirect = os.getenv("ROAD_REDIRECT") or "https://login.corvane.example/cb"
local tag = os.getenv("ROAD_TAG") or "r"
local threads = {}

local function encoded(text)
  return (text:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end
local function escaped(text)
  return (text:gsub("[%-%.%+%[%]%(%)%$%^%%%?%*]", "%%%0"))
end

local expected = "^{\"redirect\":\"" .. escaped(redirect) .. "[?&]handle=" .. escaped(encoded(handle)) ..
                 "&assertion=[%w%-_]+\"}$"
local query = "&handle=" .. encoded(handle) .. "&redirect_uri=" .. encoded(redirect)

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  thread_id = id or 0
  counter = 0
  signed = 0
  failed = 0
  last_nonce = ""
  sample_nonce = ""
  sample = ""
  other = ""
end

function request()
  counter = counter + 1
  last_nonce = string.format("%s-%d-%d", tag, thread_id, counter)
  return wrk.format("GET", "/self-issue?nonce=" .. last_nonce .. query, { ["Origin"] = origin })
end

function response(status, headers, body)
  if status == 200 and body and body:match(expected) then
    signed = signed + 1
    sample = body:match("\"redirect\":\"([^\"]*)\"")
    sample_nonce = last_nonce
  else
    failed = failed + 1
    if other == "" then other = tostring(status) .. " " .. tostring(body):sub(1, 160) end
  end
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local signed, failed, other = 0, 0, ""
  for _, thread in ipairs(threads) do
    signed = signed + thread:get("signed")
    failed = failed + thread:get("failed")
    if other == "" then other = thread:get("other") end
  end
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout
  io.write(string.format("ROAD signed=%d seconds=%.2f sps=%.2f failed=%d errors=%d p50_us=%d p99_us=%d\n", signed,
                         seconds, signed / seconds, failed, errors, latency:percentile(50), latency:percentile(99)))
  if #threads == 1 then
    io.write(string.format("SAMPLE %s %s\n", threads[1]:get("sample_nonce"), threads[1]:get("sample")))
  end
  if other ~= "" then io.write("OTHER " .. other:gsub("\n", " ") .. "\n") end
end
