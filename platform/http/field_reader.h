#pragma once
// The field reader: a head read without Beast when every field in it is plainly well formed,
// sixteen bytes at a time, and the one field step that both it and Beast's callbacks take.
//
//   AddField    the one step for each field of a head, whoever read it: kept, Host and Expect noted
//   FieldsRead  what the field reader made of a head, and what Beast must still read of it
//   ReadFields  every field of a head, or false for a head that is Beast's to read

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/base/arena.h"
#include "platform/http/header.h"
#include "platform/http/known_header.h"
#include "platform/http/parser.h"

namespace platform::http {

// The field name: value joins head's header, and the two fields the connection reads beside the
// handler are noted: the first Host, and whether an Expect asks for 100-continue. Gives which
// field it is when it is one that frames the body or decides the connection's fate (IsFraming),
// and kOther for any other. The field reader takes this step for every field: one switch, after
// the field is kept, which the compiler joins to Recognize's own.
[[gnu::always_inline]] inline KnownHeader AddField(RequestHead& head, std::string_view name, std::string_view value) {
  head.header.AddNoCopy(name, value);
  switch (const KnownHeader known = Recognize(name)) {
    case KnownHeader::kOther:
    case KnownHeader::kDate: return KnownHeader::kOther;
    case KnownHeader::kHost:
      if (head.hostCount++ == 0) head.host = value;
      return KnownHeader::kOther;
    case KnownHeader::kExpect:
      if (HasToken(value, "100-continue")) head.expectContinue = true;
      return KnownHeader::kOther;
    default: return IsFraming(known) ? known : KnownHeader::kOther;
  }
}

struct FieldsRead {
  // Up to and with the blank line.
  std::size_t headLength = 0;
  // A request with no body whose request line Beast would take as it stands, and whose only
  // framing fields are plain Connection lists (or a lone Content-Length of 0): Beast need not see
  // it at all. brief is then empty.
  bool alone = false;
  bool close = false;  // alone: a close among the Connection tokens
  // Otherwise the request line and the framing fields, as "name: value" lines in the arena: all
  // of the head that Beast must read.
  std::string_view brief;
};

// Reads the fields of a whole head into head when every one is plainly well formed:
//
//   name ":" [blanks] value [blanks] CRLF        name: token characters; value: no control
//                                                character but tab; no folded lines
//
// False for anything else (a bare LF, a folded line, a stray character), which Beast then reads
// and refuses or accepts itself. whole is the head, or, with toEmptyLine, bytes that end in CRLF
// CRLF and begin with the head, which then ends at the first empty line. A request line of a
// later HTTP/1 minor version than 1.1 is rewritten in place to say 1.1, as Beast reads only
// those two.
bool ReadFields(std::span<char> whole, bool toEmptyLine, Arena& arena, RequestHead& head, FieldsRead& read);

}  // namespace platform::http
