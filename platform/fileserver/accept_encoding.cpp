#include "platform/fileserver/accept_encoding.h"

#include <array>

#include "platform/base/bytes.h"

namespace platform::fileserver {
namespace {

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths; -1 when malformed.
int ParseQ(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  const bool one = v[0] == '1';
  int q = one ? kQScale : 0;
  if (v.size() == 1) return q;
  if (v[1] != '.' || v.size() > 5) return -1;
  int scale = kQScale / 10;
  for (char c : v.substr(2)) {
    if (!IsDigit(c) || (one && c != '0')) return -1;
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
    std::string_view param = TrimOWS(params.substr(0, end));
    params = end == std::string_view::npos ? std::string_view() : params.substr(end);
    if (param.size() >= 2 && ToLower(param[0]) == 'q' && param[1] == '=') q = ParseQ(param.substr(2));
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
    std::string_view name = TrimOWS(entry.substr(0, semi));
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
    int rank;  // twice the q, so that an unlisted identity can rank 1: above 0, below any q
  };
  auto listed = [&](Slot s) { return q[s] != kUnlisted ? q[s] : q[kStar] != kUnlisted ? q[kStar] : 0; };
  const int identityRank = q[kIdentity] == kUnlisted && q[kStar] == kUnlisted ? 1 : listed(kIdentity) * 2;
  // In order of preference when both rank and size tie.
  const Candidate candidates[] = {
      {Coding::kBrotli, forms.br, forms.br ? listed(kBr) * 2 : 0},
      {Coding::kGzip, forms.gzip, forms.gzip ? listed(kGzip) * 2 : 0},
      {Coding::kIdentity, forms.identity, identityRank},
  };
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (c.rank <= 0) continue;
    if (!best || c.rank > best->rank || (c.rank == best->rank && c.size < best->size)) best = &c;
  }
  return best ? best->coding : Coding::kIdentity;
}

}  // namespace platform::fileserver
