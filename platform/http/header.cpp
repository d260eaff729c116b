// The header map (see header.h).
//
//   HasToken            a token among a comma-separated value's items
//   Get, Has, Set, Add  by name in any letter case, the first field of a name where one is asked
//   Del                 every field of a name

#include "platform/http/header.h"

#include <algorithm>
#include <cstring>

namespace platform::http {

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (EqualFold(TrimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view Header::Get(std::string_view name) const {
  if (!(names_ & NameBit(name))) return {};
  for (const Field& f : fields_)
    if (EqualFold(f.name, name)) return f.value;
  return {};
}

bool Header::Has(std::string_view name) const {
  if (!(names_ & NameBit(name))) return false;
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

std::string_view Header::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(mr_->allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

void Header::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (EqualFold(it->name, name)) {
      it->value = Copy(value);
      fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
                    fields_.end());
      return;
    }
  }
  names_ |= NameBit(name);
  fields_.push_back({Copy(name), Copy(value)});
}

void Header::Add(std::string_view name, std::string_view value) {
  names_ |= NameBit(name);
  fields_.push_back({Copy(name), Copy(value)});
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

}  // namespace platform::http
