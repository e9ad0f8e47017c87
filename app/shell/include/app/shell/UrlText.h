#pragma once

#include <QUrl>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

// A URL's display name and text, as effect labels and state printers use them: the fully encoded
// URL, quoted when nested.
ARCHITECTURE_DISPLAY_NAME("URL", QUrl);

template <>
struct architecture::ValueText<QUrl> {
  static void write(TextWriter& out, const QUrl& url) { out.string(url.toString(QUrl::FullyEncoded).toStdString()); }
};
