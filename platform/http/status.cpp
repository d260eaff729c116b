// The reason phrases of the status codes (see response.h), and the status lines made of them.

#include "platform/http/response.h"

namespace platform::http {

// The phrases of the IANA status code registry (RFC 9110 and its companions), as X(code, phrase).
#define QM_STATUS_PHRASES(X)                \
  X(100, "Continue")                        \
  X(101, "Switching Protocols")             \
  X(102, "Processing")                      \
  X(103, "Early Hints")                     \
  X(200, "OK")                              \
  X(201, "Created")                         \
  X(202, "Accepted")                        \
  X(203, "Non-Authoritative Information")   \
  X(204, "No Content")                      \
  X(205, "Reset Content")                   \
  X(206, "Partial Content")                 \
  X(207, "Multi-Status")                    \
  X(208, "Already Reported")                \
  X(226, "IM Used")                         \
  X(300, "Multiple Choices")                \
  X(301, "Moved Permanently")               \
  X(302, "Found")                           \
  X(303, "See Other")                       \
  X(304, "Not Modified")                    \
  X(305, "Use Proxy")                       \
  X(307, "Temporary Redirect")              \
  X(308, "Permanent Redirect")              \
  X(400, "Bad Request")                     \
  X(401, "Unauthorized")                    \
  X(402, "Payment Required")                \
  X(403, "Forbidden")                       \
  X(404, "Not Found")                       \
  X(405, "Method Not Allowed")              \
  X(406, "Not Acceptable")                  \
  X(407, "Proxy Authentication Required")   \
  X(408, "Request Timeout")                 \
  X(409, "Conflict")                        \
  X(410, "Gone")                            \
  X(411, "Length Required")                 \
  X(412, "Precondition Failed")             \
  X(413, "Content Too Large")               \
  X(414, "URI Too Long")                    \
  X(415, "Unsupported Media Type")          \
  X(416, "Range Not Satisfiable")           \
  X(417, "Expectation Failed")              \
  X(421, "Misdirected Request")             \
  X(422, "Unprocessable Content")           \
  X(423, "Locked")                          \
  X(424, "Failed Dependency")               \
  X(425, "Too Early")                       \
  X(426, "Upgrade Required")                \
  X(428, "Precondition Required")           \
  X(429, "Too Many Requests")               \
  X(431, "Request Header Fields Too Large") \
  X(451, "Unavailable For Legal Reasons")   \
  X(500, "Internal Server Error")           \
  X(501, "Not Implemented")                 \
  X(502, "Bad Gateway")                     \
  X(503, "Service Unavailable")             \
  X(504, "Gateway Timeout")                 \
  X(505, "HTTP Version Not Supported")      \
  X(506, "Variant Also Negotiates")         \
  X(507, "Insufficient Storage")            \
  X(508, "Loop Detected")                   \
  X(510, "Not Extended")                    \
  X(511, "Network Authentication Required")

// Looks the code up in a switch generated from the table above, so adding a row there is all a new
// code needs. A code without a row, such as 299 or 418, gives an empty view. The views point at
// string literals, so they stay valid for the whole run and callers may keep them without copying.
std::string_view StatusText(int status) {
  switch (status) {
#define QM_STATUS_TEXT(code, phrase) \
  case code: return phrase;
    // Expands to one case per row, each returning at once. Two rows with the same code would be
    // duplicate case labels, which the compiler rejects.
    QM_STATUS_PHRASES(QM_STATUS_TEXT)
#undef QM_STATUS_TEXT
    default: return {};
  }
}

// Built from the same rows as StatusText, so the two are empty for exactly the same codes. For an
// unlisted code nothing comes back, not even the version or the line end, so a caller that can
// meet such a code has to test for empty.
std::string_view StatusLine(int status) {
  switch (status) {
// The code is turned into text as it is spelled in the table and joined with its neighbours at
// compile time: X(404, "Not Found") becomes "HTTP/1.1 404 Not Found\r\n", with nothing formatted
// at run time. Rows therefore need plain decimal numbers and literal phrases; a named constant
// would put its name on the line.
#define QM_STATUS_LINE(code, phrase) \
  case code: return "HTTP/1.1 " #code " " phrase "\r\n";
    QM_STATUS_PHRASES(QM_STATUS_LINE)
#undef QM_STATUS_LINE
    default: return {};
  }
}

#undef QM_STATUS_PHRASES

}  // namespace platform::http
