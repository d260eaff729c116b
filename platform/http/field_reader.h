#pragma once
// The field reader: a head read without Beast when every field in it is plainly well formed,
// sixteen bytes at a time (field_reader.cpp, in RequestParser::PutFirst), and the one field step
// that both it and Beast's callbacks take.
//
//   AddField    the one step for each field of a head, whoever read it: kept, Host and Expect noted

#include <string_view>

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

}  // namespace platform::http
