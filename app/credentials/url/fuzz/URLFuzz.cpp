// The outside texts of the URL road, chosen by the first byte: even, the reader of a URL
// request's user info, fed dictionaries of any shape (keys of any text, often the real ones,
// values of every kind the bus can carry, texts of any length and bytes); odd, the decoder of the
// core's URL result JSON.
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/credentials/url/HandleURLRequestNotification.h"
#include "app/credentials/url/URLResult.h"

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  QString text() {
    const std::size_t want = byte() * (byte() % 4 == 0 ? 400u : 1u);
    const std::size_t take = want < size ? want : size;
    QString s = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(take));
    data += take;
    size -= take;
    return s;
  }
};

}  // namespace

namespace {

void decodeResult(const std::uint8_t* data, std::size_t size) {
  const auto result =
      app::credentials::url::URLResult::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  // A decoded result names a profile and prints in both renderings.
  if (result) (void)architecture::describeForLog(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 1) {
    decodeResult(data + 1, size - 1);
    return 0;
  }
  Input in{data + 1, size - 1};
  QVariantMap info;
  while (in.size > 0) {
    QString key;
    switch (in.byte() % 3) {
      case 0: key = QStringLiteral("urlKey"); break;
      case 1: key = QStringLiteral("flowTypeKey"); break;
      default: key = in.text();
    }
    switch (in.byte() % 5) {
      case 0: info.insert(key, in.text()); break;
      case 1: info.insert(key, static_cast<int>(in.byte())); break;
      case 2: info.insert(key, in.text().toUtf8()); break;
      case 3: info.insert(key, QStringList{in.text(), in.text()}); break;
      default: info.insert(key, QVariant()); break;
    }
  }
  auto read = app::credentials::url::HandleURLRequestNotification::read(info);
  if (read) {
    // What was read reads back the same.
    auto again = app::credentials::url::HandleURLRequestNotification::read(read->userInfo());
    if (!again || !(*again == *read)) __builtin_trap();
  }
  return 0;
}
