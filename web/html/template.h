#pragma once
// What a compiled template runs: the template frame and, inside it, the template's parts in
// order, chained with && so that the first part that fails ends the sequence (later expressions
// are not even evaluated). The template compiler (tools/templates) writes these chains from the
// template files; without the #line marks that place its C++ in the template, one reads:
//
//   platform::Error ImageTile::render(const Context& parent, Writer& w) const {
//     return html::Template(parent, w, "components/imagetile", [&](html::Out& out) {
//       return out.Text(R"(<div class="..."><img src=")"sv)
//           && out.Expr(src, {6, 12})
//           && out.Text(R"(" loading="lazy" ...>)"sv)
//           && out.Children()
//           && out.Text(R"(</div></div>)"sv);
//     });
//   }
//
// Nothing here allocates: texts are written straight into the response's output buffer, and a
// link value built of pieces is written piece by piece, or joined in the request's arena when
// its scheme has to be checked.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "platform/base/arena.h"
#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/http/context.h"
#include "platform/http/writer.h"
#include "web/html/buffer.h"
#include "web/html/component.h"
#include "web/html/error.h"
#include "web/html/escape.h"

namespace html {

// Where an expression stands in its template's source (1-based); a render error carries it.
struct Pos {
  int line;
  int col;
};

// What an expression that can fail gives: its text, or the error it met instead.
struct Computed {
  std::string_view text;
  platform::Error err;
};

// The pieces of a link value, in order: the template compiler writes html::Pieces{"/", p.UID}.
template <std::size_t N>
struct Pieces {
  std::string_view list[N];
};
template <class... P>
Pieces(const P&...) -> Pieces<sizeof...(P)>;

// The parts of one template, written into the output buffer. Each part returns whether the
// template may go on; once a part has failed every later part writes nothing and returns false.
class Out {
 public:
  Out(const platform::http::Context& ctx, OutputBuffer& buf, const Component& children, std::string_view source)
      : ctx_(ctx), buf_(buf), children_(children), source_(source) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // The context for expressions and nested components: the one that carries the render state.
  const platform::http::Context& ctx() const { return ctx_; }

  // A fixed text, written byte for byte.
  bool Text(std::string_view fixed) { return ok() && put(buf_.Put(fixed)); }

  // An expression's value, escaped.
  bool Expr(std::string_view value, Pos) { return ok() && put(PutEscaped(buf_, value)); }
  bool Expr(const Computed& value, Pos pos) { return ok() && computed(value, pos) && Expr(value.text, pos); }

  // The value of an href: checked for an unsafe scheme, then escaped.
  bool Link(std::string_view url, Pos pos) { return Expr(CheckURL(url), pos); }
  bool Link(const Computed& url, Pos pos) { return ok() && computed(url, pos) && Link(url.text, pos); }
  // The value of an href made of pieces, as Link of the pieces joined. CheckURL passes every
  // value whose first colon has a slash before it, or that has none: for such a value (a path,
  // nearly always) the pieces are escaped one after another and joined nowhere.
  template <std::size_t N>
  bool Link(const Pieces<N>& pieces, Pos pos) {
    for (std::string_view piece : pieces.list)
      for (char c : piece) {
        if (c == '/') return EachExpr(pieces, pos);
        if (c == ':') return Link(JoinInArena(pieces.list), pos);
      }
    return EachExpr(pieces, pos);
  }

  // A nested component, writing into the same buffer; its error is passed on unchanged.
  bool Render(const Component& c) { return Render(c, ctx_); }
  bool Render(const Component& c, const platform::http::Context& ctx) { return ok() && check(c.render(ctx, buf_)); }

  // The children that the template took when it began.
  bool Children() { return Render(children_); }
  const Component& children() const { return children_; }

  // fn(item) for each item in order, while it returns true.
  template <class Range, class Fn>
  bool Each(const Range& items, Fn&& fn) {
    for (const auto& item : items)
      if (!ok() || !fn(item)) return false;
    return ok();
  }

  // The first failure, or no error.
  const platform::Error& err() const { return err_; }

 private:
  bool ok() const { return !err_; }
  // Takes the buffer's error when a Put failed.
  bool put(bool written) {
    if (!written) err_ = buf_.err();
    return written;
  }
  template <std::size_t N>
  bool EachExpr(const Pieces<N>& pieces, Pos pos) {
    for (std::string_view piece : pieces.list)
      if (!Expr(piece, pos)) return false;
    return true;
  }
  // The pieces one after another, kept in the request's arena. When all but one piece are
  // empty, that one is given back as it is and nothing is copied.
  std::string_view JoinInArena(std::span<const std::string_view> pieces) const {
    std::size_t size = 0, filled = 0;
    std::string_view only;
    for (std::string_view piece : pieces) {
      if (piece.empty()) continue;
      size += piece.size();
      ++filled;
      only = piece;
    }
    if (filled <= 1) return only;
    auto* joined = static_cast<char*>(ctx_.arena().Allocate(size, 1));
    char* at = joined;
    for (std::string_view piece : pieces) {
      std::char_traits<char>::copy(at, piece.data(), piece.size());
      at += piece.size();
    }
    return {joined, size};
  }
  bool check(platform::Error e) {
    if (e) err_ = std::move(e);
    return ok();
  }
  bool computed(const Computed& v, Pos pos) {
    return !v.err || check(NewRenderError(v.err, source_, pos.line, pos.col));
  }

  platform::http::Context ctx_;
  OutputBuffer& buf_;
  const Component& children_;
  std::string_view source_;
  platform::Error err_;
};

namespace detail {
// Releases a buffer the template owns; a release error counts only when rendering had none.
inline platform::Error finish(const Out& out, const AcquiredBuffer& b) {
  platform::Error err = out.err();
  if (!b.reused) {
    platform::Error released = ReleaseOutputBuffer(b.buffer);
    if (!err) err = std::move(released);
  }
  return err;
}
}  // namespace detail

// The template frame: a cancelled context ends it before anything is written or a buffer is
// taken; then the output buffer is acquired (and released at the end when it was not reused),
// the children are taken before anything is written, and body(out) writes the parts.
template <class Body>
platform::Error Template(const platform::http::Context& ctx, platform::http::Writer& w, std::string_view source,
                         Body&& body) {
  if (platform::Error e = ctx.Err()) return e;
  AcquiredBuffer b = AcquireOutputBuffer(w);
  TakenChildren taken = TakeChildren(ctx);
  Out out(taken.ctx, *b.buffer, taken.children, source);
  std::forward<Body>(body)(out);
  return detail::finish(out, b);
}

// The frame of a piece of markup that only ever renders inside another template: no
// cancellation check of its own and no children, but the same buffer handling.
template <class Body>
platform::Error Snippet(const platform::http::Context& ctx, platform::http::Writer& w, std::string_view source,
                        Body&& body) {
  AcquiredBuffer b = AcquireOutputBuffer(w);
  Out out(ctx, *b.buffer, Empty(), source);
  std::forward<Body>(body)(out);
  return detail::finish(out, b);
}

// Markup written in a template as the children of a component it nests, rendered where that
// component puts its children. It renders only inside the template that wrote it, into that
// template's buffer, so it has the frame of a Snippet. body(out) writes its parts; it holds
// references into the render that made it, which outlives it.
template <class Body>
class Inline final : public Component {
 public:
  Inline(std::string_view source, Body body) : source_(source), body_(std::move(body)) {}
  platform::Error render(const platform::http::Context& ctx, platform::http::Writer& w) const override {
    return Snippet(ctx, w, source_, body_);
  }

 private:
  std::string_view source_;
  Body body_;
};

// Whether text holds none of the characters that escaping replaces: a build-time text written
// as part of the fixed markup must not.
constexpr bool NeedsNoEscaping(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return platform::kHTMLEntityOf[c] == 0; });
}

}  // namespace html
