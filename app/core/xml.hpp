#pragma once
// Text made safe for the XML files the server writes (EPUB books, comic archives' ComicInfo.xml).
#include <string>
#include <string_view>

namespace nimbrel {

// Escaped for XML text and attribute values. What XML 1.0 cannot carry, or readers choke on, is
// dropped rather than refused: control characters other than tab and line ends (C0, DEL, C1) and
// the non-characters U+FFFE and U+FFFF; invalid UTF-8 becomes U+FFFD. One stray byte in a title
// must not make a whole book or archive unreadable.
std::string xml_escape(std::string_view s);

}  // namespace nimbrel
