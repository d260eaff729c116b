#include "platform/fileserver/accept_encoding.h"

#include <array>

namespace platform::fileserver {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths; -1 when malformed.
int ParseQ(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  const bool one = v[0] == '1';
  int q = one ? kQScale : 0;
  if (v.size() == 1) return q;
  if (v[1] != '.' || v.size() > 5) return -1;
  int scale = kQScale / 10;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9' || (one && c != '0')) return -1;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q;
}

// The q of one entry's parameters (";q=0.5"): 1 without a q, -1 when a q is malformed. Other
// parameters have no meaning for a coding and are passed over.
int EntryQ(std::string_view params) {
  int q = kQScale;
  while (!params.empty()) {
    params.remove_prefix(1);  // ';'
    std::size_t end = params.find(';');
    std::string_view param = Trim(params.substr(0, end));
    params = end == std::string_view::npos ? std::string_view() : params.substr(end);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') q = ParseQ(param.substr(2));
  }
  return q;
}

enum Slot { kBr, kGzip, kIdentity, kStar, kSlots };

constexpr int kUnlisted = -1;

}  // namespace

std::string_view CodingName(Coding c) {
  switch (c) {
    case Coding::kBrotli: return "br";
    case Coding::kGzip: return "gzip";
    case Coding::kIdentity: break;
  }
  return {};
}

Coding ChooseCoding(std::string_view header, const Forms& forms) {
  std::array<int, kSlots> q;
  q.fill(kUnlisted);
  for (std::size_t seen = 0; !header.empty() && seen < kMaxCodings;) {
    std::size_t comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::size_t semi = entry.find(';');
    std::string_view name = Trim(entry.substr(0, semi));
    if (name.empty()) continue;  // empty list items are allowed and count for nothing
    ++seen;
    int entryQ = EntryQ(semi == std::string_view::npos ? std::string_view() : entry.substr(semi));
    if (entryQ < 0) continue;
    int slot = EqualFold(name, "br")                                  ? kBr
               : EqualFold(name, "gzip") || EqualFold(name, "x-gzip") ? kGzip
               : EqualFold(name, "identity")                          ? kIdentity
               : name == "*"                                          ? kStar
                                                                      : kSlots;
    if (slot != kSlots && q[slot] == kUnlisted) q[slot] = entryQ;
  }

  struct Candidate {
    Coding coding;
    std::size_t size;
    int q;
  };
  auto listed = [&](Slot s) { return q[s] != kUnlisted ? q[s] : q[kStar] != kUnlisted ? q[kStar] : 0; };
  // Unlisted identity sits just above "not acceptable": any coding with a q above 0 beats it.
  int identityQ = q[kIdentity] != kUnlisted ? q[kIdentity] * 2 : q[kStar] != kUnlisted ? q[kStar] * 2 : 1;
  // In order of preference when both q and size tie. Doubling keeps the identity step between
  // 0 and the smallest q a coding can have.
  const Candidate candidates[] = {
      {Coding::kBrotli, forms.br, forms.br ? listed(kBr) * 2 : 0},
      {Coding::kGzip, forms.gzip, forms.gzip ? listed(kGzip) * 2 : 0},
      {Coding::kIdentity, forms.identity, identityQ},
  };
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (c.q <= 0) continue;
    if (!best || c.q > best->q || (c.q == best->q && c.size < best->size)) best = &c;
  }
  return best ? best->coding : Coding::kIdentity;
}

}  // namespace platform::fileserver
