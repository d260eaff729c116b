/*
 * Drives the template layer against a recorder that counts the writes and flushes reaching it and
 * can fail from a chosen write on. Components that call Template write through an output buffer,
 * so the checks look at what arrives behind it: the bytes, in how many writes, and whether a flush
 * followed. Attached children travel in a render state that belongs to the context. Where a test
 * acquires a buffer itself, it has to release it before comparing the body, since short output is
 * only held until then.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/arena.h"
#include "platform/http/context.h"
#include "tests/support/httptest.h"
#include "web/html/buffer.h"
#include "web/html/component.h"
#include "web/html/error.h"
#include "web/html/escape.h"
#include "web/html/template.h"

namespace html {
namespace {

using platform::Error;
using platform::http::CancelState;
using platform::http::Context;
using platform::httptest::Recorder;

// What a connection that broke gives back on every write.
const Error& Reset() {
  // Built once, so that a test can ask with Is whether the error it got back is this one and not
  // another with the same text.
  static const Error err = Error::New("connection reset");
  return err;
}

// Holds only a view of its text, so the characters must stay alive until the last render; tests
// with long text keep the string in a local variable.
class TextComponent : public Component {
 public:
  explicit TextComponent(std::string_view t) : text(t) {}
  Error render(const Context& ctx, platform::http::Writer& w) const override {
    return Template(ctx, w, "test/text", [&](Out& out) { return out.Text(text); });
  }
  std::string_view text;
};

class FailingComponent : public Component {
 public:
  // Returns without going through Template, so the error carries no template name or position that
  // the caller could have added by mistake unnoticed.
  Error render(const Context&, platform::http::Writer&) const override { return err; }
  Error err = Error::New("nested failed");
};

// Wraps its children in <p>…</p>, as every template with children does.
class Wrapper : public Component {
 public:
  Error render(const Context& ctx, platform::http::Writer& w) const override {
    return Template(ctx, w, "test/wrapper",
                    [&](Out& out) { return out.Text("<p>") && out.Children() && out.Text("</p>"); });
  }
};

// Input that already looks like an entity is escaped again: the ampersand of "&amp;" becomes
// "&amp;amp;". Each row runs through the string-building and the streaming form, which must agree.
TEST(Escape, ReplacesExactlyTheFiveCharacters) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"&amp;", "&amp;amp;"},
      {"plain café – ok", "plain café – ok"},
      {"", ""},
      {"a<b>c", "a&lt;b&gt;c"},
      {"\"x\"", "&#34;x&#34;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeForHTML(c.in), c.want) << c.in;
    Recorder w;
    EXPECT_FALSE(WriteEscaped(w, c.in));
    EXPECT_EQ(w.body(), c.want) << c.in;
  }
}

TEST(Escape, StreamingStopsAtTheFirstWriteError) {
  Recorder w;
  // Writes count from 0, so the first piece gets through and the second fails. The count of two
  // below includes the failed call and shows that the rest of the value was not tried.
  w.FailWritesFrom(1, Reset());
  Error err = WriteEscaped(w, "a&b&c");
  EXPECT_TRUE(err.Is(Reset()));
  EXPECT_EQ(w.writeCalls(), 2);
}

// The rows sit on the edges of the rule: "/a:b" passes because a slash comes before the first
// colon, ":x" fails because its scheme is empty, and "httpx:x" and "http :x" fail because a scheme
// must match in full, not just by its start.
TEST(CheckURL, PassesSafeAndSchemelessValuesOnly) {
  struct Case {
    std::string_view in;
    bool passes;
  } cases[] = {
      {"/de/asdf", true},
      {"/a:b", true},
      {"a/b:c", true},
      {"asdf", true},
      {"", true},
      {"http://x", true},
      {"HTTPS://x", true},
      {"MailTo:me@example.org", true},
      {"tel:+49", true},
      {"ftp://x", true},
      {"FtPs://x", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"javascript:x/y:z", false},  // the scheme ends at the first colon, whatever follows
      {"data:text/html,x", false},
      {":x", false},
      {"httpx:x", false},
      {"http :x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckURL(c.in), c.passes ? c.in : kInvalidURL) << c.in;
  EXPECT_TRUE(kInvalidURL.starts_with("about:invalid#"));
}

TEST(Children, AreTakenOnceAndSharedByDerivedContexts) {
  platform::Arena arena;
  Context root(arena);
  TextComponent child("x");

  // root has no render state, so this call makes one in a derived context. Going on from root
  // instead of first.ctx would make a second, separate state.
  auto first = TakeChildren(root);
  EXPECT_EQ(&first.children, &Empty());

  Context attached = AttachChildren(first.ctx, child);
  // A context derived after attaching reaches the same state.
  Context derived =
      attached.With(platform::http::Key::Int(platform::http::Value::kTextKind, 7), platform::http::Value::Text("v"));
  // Taking through the derived context clears the pointer in the one state both contexts share,
  // which is why attached has nothing left to give. Addresses are compared, so Empty must return
  // the same object on each call.
  auto taken = TakeChildren(derived);
  EXPECT_EQ(&taken.children, &child);
  EXPECT_EQ(&TakeChildren(attached).children, &Empty());
}

TEST(Children, NeverAttachedRenderAsNothing) {
  platform::Arena arena;
  Recorder w;
  EXPECT_FALSE(Wrapper().render(Context(arena), w));
  EXPECT_EQ(w.body(), "<p></p>");
}

TEST(Children, AreRenderedWhereTheTemplateSays) {
  platform::Arena arena;
  Recorder w;
  TextComponent child("inner");
  Context ctx = AttachChildren(Context(arena), child);
  EXPECT_FALSE(Wrapper().render(ctx, w));
  // The child finds that its writer is already an output buffer and writes into it, so the three
  // parts arrive as one write, and only the outermost template flushes.
  EXPECT_EQ(w.writes(), std::vector<std::string_view>{"<p>inner</p>"});
  EXPECT_EQ(w.flushes(), 1);
}

// For {100, 5000}, the second write fills the area with 3996 bytes, 4096 are passed on, and the
// remaining 1004 are held until release. For {100, 9000}, 5004 bytes remain after that, more than
// the area holds, so they go straight through. With no writes at all, release still flushes once.
TEST(OutputBuffer, HoldsUpToItsSizeAndPassesLargerOutputOnInOrder) {
  struct Case {
    std::vector<size_t> writes;
    std::vector<size_t> want;  // sizes of what reaches the writer
  } cases[] = {
      {{10, 20}, {30}},
      {{4096}, {4096}},
      {{4000, 200}, {4096, 104}},
      {{5000}, {5000}},             // larger than the area into an empty buffer: straight through
      {{100, 5000}, {4096, 1004}},  // fills up, passes on, the rest fits
      {{100, 9000}, {4096, 5004}},  // fills up, then the rest goes straight through
      {{}, {}},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto b = AcquireOutputBuffer(w);
    ASSERT_FALSE(b.reused);
    std::string sent;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      // Each piece has its own letter, so pieces that arrive in the wrong order make the body
      // differ from sent.
      std::string piece(c.writes[i], char('a' + i));
      sent += piece;
      EXPECT_FALSE(b.buffer->Write(piece));
      EXPECT_LE(b.buffer->held(), OutputBuffer::kSize);
    }
    EXPECT_FALSE(ReleaseOutputBuffer(b.buffer));
    std::vector<size_t> got;
    for (const auto& s : w.writes()) got.push_back(s.size());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(w.body(), sent);
    EXPECT_EQ(w.flushes(), 1);
  }
}

TEST(OutputBuffer, AnOutputBufferWriterIsReused) {
  Recorder w;
  auto outer = AcquireOutputBuffer(w);
  auto inner = AcquireOutputBuffer(*outer.buffer);
  EXPECT_TRUE(inner.reused);
  EXPECT_EQ(inner.buffer, outer.buffer);
  // Released once only, through outer: inner is the same buffer, and a second release would give
  // it back to the pool twice.
  EXPECT_FALSE(ReleaseOutputBuffer(outer.buffer));
}

TEST(OutputBuffer, FirstWriteErrorSticksAndSkipsTheFlush) {
  Recorder w;
  w.FailWritesFrom(0, Reset());
  auto b = AcquireOutputBuffer(w);
  // Four bytes fit the area, so this succeeds although the writer is already broken; the error
  // shows only when the 5000 bytes force the first real write.
  EXPECT_FALSE(b.buffer->Write("held"));
  EXPECT_TRUE(b.buffer->Write(std::string(5000, 'x')).Is(Reset()));
  int calls = w.writeCalls();
  EXPECT_TRUE(b.buffer->Write("more").Is(Reset()));
  EXPECT_EQ(w.writeCalls(), calls);
  EXPECT_TRUE(ReleaseOutputBuffer(b.buffer).Is(Reset()));
  EXPECT_EQ(w.writeCalls(), calls);
  EXPECT_EQ(w.flushes(), 0);

  // Back from the pool, the buffer starts clean.
  Recorder next;
  auto again = AcquireOutputBuffer(next);
  EXPECT_FALSE(again.buffer->err());
  EXPECT_EQ(again.buffer->held(), 0u);
  EXPECT_FALSE(ReleaseOutputBuffer(again.buffer));
}

TEST(Template, ReusedBufferIsNotReleased) {
  platform::Arena arena;
  Recorder w;
  auto b = AcquireOutputBuffer(w);
  EXPECT_FALSE(TextComponent("abc").render(Context(arena), *b.buffer));
  EXPECT_TRUE(w.writes().empty());
  EXPECT_EQ(w.flushes(), 0);
  // The template leaves its three bytes in the caller's buffer; they reach the recorder when the
  // buffer's owner releases it.
  EXPECT_EQ(b.buffer->held(), 3u);
  EXPECT_FALSE(ReleaseOutputBuffer(b.buffer));
  EXPECT_EQ(w.body(), "abc");
}

TEST(Template, CancelledContextWritesNothingAndTakesNoBuffer) {
  platform::Arena arena;
  CancelState cancel;
  cancel.Cancel();
  Context ctx(arena, &cancel);
  Recorder w;
  Error err = Wrapper().render(ctx, w);
  EXPECT_TRUE(err.Is(Context::ContextCanceled()));
  EXPECT_EQ(w.writeCalls(), 0);
  EXPECT_EQ(w.flushes(), 0);  // an acquired buffer would have been released, and flushed
}

TEST(Template, FailingWriterErrorIsReturnedOnce) {
  platform::Arena arena;
  Recorder w;
  w.FailWritesFrom(0, Reset());
  // "<p>" is held first, then these 5000 bytes overflow the area and cause the one write that
  // fails.
  std::string bigText(5000, 'x');
  TextComponent child(bigText);
  Context ctx = AttachChildren(Context(arena), child);
  Error err = Wrapper().render(ctx, w);
  EXPECT_TRUE(err.Is(Reset()));
  EXPECT_EQ(w.writeCalls(), 1);  // the buffer stops writing after the first failure
  EXPECT_EQ(w.flushes(), 0);
}

TEST(Template, NestedErrorIsReturnedUnchangedAndEndsTheParts) {
  platform::Arena arena;
  Recorder w;
  FailingComponent failing;
  Context ctx = AttachChildren(Context(arena), failing);
  Error err = Wrapper().render(ctx, w);
  // The component's own error, not one that wraps it.
  EXPECT_TRUE(err.Is(failing.err));
  // A RenderError around it would have a cause; an empty one shows that errors of nested
  // components pass through without a position being added.
  EXPECT_FALSE(err.Cause());
  // What was written before the error is still sent; nothing after it.
  EXPECT_EQ(w.body(), "<p>");
  EXPECT_EQ(w.flushes(), 1);
}

TEST(Template, FailedExpressionGivesRenderErrorWithItsPosition) {
  platform::Arena arena;
  Recorder w;
  Error cause = Error::New("no value");
  // Counts evaluations of the second expression's argument. The && chain stops at the failed Expr,
  // so the increment in the comma expression must not run.
  int evaluatedAfter = 0;
  Error err = Template(Context(arena), w, "pages/x", [&](Out& out) {
    return out.Text("<a>") && out.Expr(Computed{"", cause}, {3, 7}) &&
           out.Expr((++evaluatedAfter, std::string_view("y")), {4, 1});
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pages/x: error at line 3, col 7: no value");
  // The render error wraps the expression's error directly.
  EXPECT_TRUE(err.Cause().Is(cause));
  EXPECT_FALSE(err.Cause().Cause());
  EXPECT_EQ(evaluatedAfter, 0);
  EXPECT_EQ(w.body(), "<a>");
}

TEST(RenderError, EmptySourceNameGetsTheDefault) {
  Error err = NewRenderError(Error::New("boom"), "", 1, 2);
  EXPECT_EQ(err.Message(), std::string(kDefaultSourceName) + ": error at line 1, col 2: boom");
}

TEST(Template, LinkValuesAreCheckedThenEscaped) {
  platform::Arena arena;
  Recorder w;
  Error err = Template(Context(arena), w, "t", [&](Out& out) {
    return out.Link(Pieces{"/", "a&b:c"}, {1, 1}) && out.Text(" ") && out.Link("javascript:x", {1, 2});
  });
  EXPECT_FALSE(err);
  // The first link passes because its slash precedes the colon, and its ampersand is then escaped.
  // The replacement URL holds no character that escaping would change.
  EXPECT_EQ(w.body(), "/a&amp;b:c " + std::string(kInvalidURL));
}

TEST(OutputBuffer, PutCopiesWhatFitsAndPassesTheRestOnAsWriteDoes) {
  struct Case {
    std::vector<size_t> puts;
    std::vector<size_t> want;  // sizes of what reaches the writer
  } cases[] = {
      {{0, 10, 20}, {30}},        {{4096}, {4096}},       {{4000, 96, 1}, {4096, 1}},
      {{4000, 200}, {4096, 104}}, {{5000, 3}, {5000, 3}}, {{100, 9000}, {4096, 5004}},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto b = AcquireOutputBuffer(w);
    std::string sent;
    for (size_t i = 0; i < c.puts.size(); ++i) {
      std::string piece(c.puts[i], char('a' + i));
      sent += piece;
      EXPECT_TRUE(b.buffer->Put(piece));
      EXPECT_LE(b.buffer->held(), OutputBuffer::kSize);
    }
    EXPECT_FALSE(ReleaseOutputBuffer(b.buffer));
    std::vector<size_t> got;
    for (const auto& s : w.writes()) got.push_back(s.size());
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.puts);
    EXPECT_EQ(w.body(), sent);
  }
}

TEST(OutputBuffer, PutFailsFromTheFirstWriteErrorOn) {
  Recorder w;
  w.FailWritesFrom(0, Reset());
  auto b = AcquireOutputBuffer(w);
  EXPECT_TRUE(b.buffer->Put(std::string(4000, 'x')));
  // Only 96 bytes are free, so Put hands this piece to Write, which fills the area and meets the
  // broken writer.
  EXPECT_FALSE(b.buffer->Put(std::string(200, 'y')));
  EXPECT_TRUE(b.buffer->err().Is(Reset()));
  int calls = w.writeCalls();
  // Even a piece that would fit the area now writes nothing.
  EXPECT_FALSE(b.buffer->Put("z"));
  EXPECT_EQ(w.writeCalls(), calls);
  EXPECT_TRUE(ReleaseOutputBuffer(b.buffer).Is(Reset()));
  EXPECT_TRUE(w.body().empty());
}

// Values without special bytes take the single Put and the others the run-by-run path; both must
// give what EscapeForHTML builds.
TEST(Escape, IntoTheOutputBufferAsIntoAnyWriter) {
  const std::string_view values[] = {"", "plain", "&'<>\"", "a<b>c", "caf\xc3\xa9 & more", "&amp;"};
  for (std::string_view v : values) {
    Recorder w;
    auto b = AcquireOutputBuffer(w);
    EXPECT_TRUE(PutEscaped(*b.buffer, v));
    EXPECT_FALSE(ReleaseOutputBuffer(b.buffer));
    EXPECT_EQ(w.body(), EscapeForHTML(v)) << v;
  }
}

TEST(Template, LinkOfPiecesIsTheLinkOfTheirJoin) {
  struct Case {
    std::string_view a, b;
  } cases[] = {
      {"/", "de/asdf"},  // a slash first: written piece by piece
      {"/", "a&b:c"},       {"", "/x"},           {"de", "/a:b"}, {"", ""}, {"ab", "cd"},  // no colon at all
      {"http", "s://x"},    {"java", "script:x"},  // the scheme is only seen once joined
      {"", "javascript:x"}, {"mailto:", "me"},    {"x:", "/y"},
  };
  for (const auto& c : cases) {
    platform::Arena arena;
    Recorder pieces, joined;
    std::string whole = std::string(c.a) + std::string(c.b);
    EXPECT_FALSE(Template(Context(arena), pieces, "t", [&](Out& out) { return out.Link(Pieces{c.a, c.b}, {1, 1}); }));
    EXPECT_FALSE(Template(Context(arena), joined, "t", [&](Out& out) { return out.Link(whole, {1, 1}); }));
    EXPECT_EQ(pieces.body(), joined.body()) << whole;
  }
}

}  // namespace
}  // namespace html
