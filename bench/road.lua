-- wrk script for the road benchmark: every request carries the allowed Origin and a URL of its
-- own (a sign-in request in the core's grammar with a unique nonce), and the run ends with one
-- machine-readable line of figures.
local origin = os.getenv("ROAD_ORIGIN") or "http://127.0.0.1"
local counter = 0
local thread_id = 0
local threads = {}

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  thread_id = id or 0
end

function request()
  counter = counter + 1
  local path = string.format("/self-issue?nonce=w%d-%d&redirect_uri=https%%3A%%2F%%2Fidp.example%%2Fdone",
                             thread_id, counter)
  return wrk.format("GET", path, { ["Origin"] = origin })
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
                 summary.errors.timeout
  io.write(string.format("ROAD requests=%d seconds=%.2f rps=%.0f p50_us=%d p99_us=%d errors=%d\n",
                         summary.requests, seconds, summary.requests / seconds, latency:percentile(50),
                         latency:percentile(99), errors))
end
