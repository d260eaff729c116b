#pragma once
// The Content-Type of a served file: from a table of file-name extensions, else sniffed.

#include <string_view>

namespace platform::fileserver {

// The extension of a base name: the text from its last "." on ("a.tar.gz" gives ".gz"), or
// empty when it has no ".".
std::string_view Extension(std::string_view baseName);

// The media type for an extension such as ".png", looked up as written and then in lower case;
// empty when the table does not know it.
std::string_view TypeByExtension(std::string_view ext);

// The Content-Type for a file named baseName with the given content: by extension, else from
// the content's first bytes (platform::sniff). Never empty; a static text.
std::string_view ContentTypeFor(std::string_view baseName, std::string_view content);

}  // namespace platform::fileserver
