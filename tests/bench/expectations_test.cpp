// What a CI run asks of the timeline: expectations in order, fail-on lines,
// a stop line, failed parameter checks.
#include <gmock/gmock.h>

#include "vboard/observe/expectations.hpp"

namespace {

using ::testing::HasSubstr;
using vboard::Expectations;

// Feeds timeline lines to an `Expectations` object and checks when it asks for the run to stop and
// what verdict it gives. The table test goes from `Options` through `make` to a configured object,
// and `run` plays the shared `kRun` lines into it until `feed` returns true, then keeps the
// verdict in an `Outcome`. Patterns have to be registered before the first line is fed, and
// `expect` patterns are met in the order they were added. The remaining tests drive the object
// directly for lines after a stop, typed observations, malformed patterns and very long lines.
struct Options {
  std::vector<std::string> expect{}, fail_on{}, until{};
  bool allow_assert = false;
};

// Registering a pattern returns an error text, empty when it was accepted, so a typo in a test's
// pattern fails here and not as a puzzling verdict. The order of `expect` is kept because it is
// part of what is tested.
Expectations make(const Options &o) {
  Expectations e;
  for (const auto &p : o.expect) EXPECT_EQ(e.expect(p), "");
  for (const auto &p : o.fail_on) EXPECT_EQ(e.fail_on(p), "");
  for (const auto &p : o.until) EXPECT_EQ(e.until(p), "");
  if (o.allow_assert) e.allow_assert();
  return e;
}

const std::vector<std::string> kRun = {
    "0.000 rtt \"boot\"",
    "12.000 led1 on",
    "12.500 uart1 \"ready\\r\\n\"",
    "20.000 can board 123#0102",
    "30.000 rtt \"assert_failed,file:stm32f10x_tim.cpp,line:57\"",
    "40.000 led1 off",
};

struct Outcome {
  size_t fed = 0;  // lines fed until the run was told to stop (all when it was not)
  bool ok = true;
  std::string reason;
};

Outcome run(const Options &options) {
  Expectations e = make(options);
  Outcome out;
  for (const auto &line : kRun) {
    ++out.fed;
    // The line that causes the stop has already been counted in `fed`.
    if (e.feed(line)) {
      EXPECT_TRUE(e.stopped());
      break;
    }
  }
  const auto v = e.verdict();
  out.ok = v.ok;
  out.reason = v.reason;
  return out;
}

TEST(Expectations, VerdictsOverOneRun) {
  struct Case {
    const char *what;
    Options options;
    size_t fed;
    bool ok;
    const char *reason;  // a part of it
  } cases[] = {
      {"nothing asked but the default check: the assert line ends the run", {}, 5, false,
       "a parameter check failed (--allow-assert lets the run go on): 30.000 rtt \"assert_failed"},
      {"allowed asserts run to the end", {.allow_assert = true}, 6, true, ""},
      {"expectations met in order", {.expect = {"led1 on", "ready", "^20\\.000 can board 123#"}, .allow_assert = true},
       6, true, ""},
      {"out of order: the second is looked for after the first",
       {.expect = {"ready", "led1 on"}, .allow_assert = true}, 6, false,
       "--expect 'led1 on' (2 of 2) was not met after the line '12.500 uart1 \"ready\\r\\n\"' by the end of the run"},
      {"one line meets one expectation only", {.expect = {"led1", "led1 on"}, .allow_assert = true}, 6, false,
       "--expect 'led1 on' (2 of 2) was not met"},
      {"a line meets the same pattern twice when it comes twice", {.expect = {"led1", "led1"}, .allow_assert = true},
       6, true, ""},
      {"never seen", {.expect = {"led2 on"}, .allow_assert = true}, 6, false,
       "--expect 'led2 on' (1 of 1) was not met by the end of the run"},
      {"fail-on ends the run", {.expect = {"led1 off"}, .fail_on = {"can .*#01"}}, 4, false,
       "a line matched --fail-on 'can .*#01': 20.000 can board 123#0102"},
      {"fail-on wins over an expectation on the same line", {.expect = {"led1 on"}, .fail_on = {"led1 on"}}, 2,
       false, "--fail-on 'led1 on'"},
      {"until stops early; met expectations pass", {.expect = {"led1 on"}, .until = {"ready"}}, 3, true, ""},
      {"the until line itself counts", {.expect = {"ready"}, .until = {"ready"}}, 3, true, ""},
      {"until stops before an expectation is met", {.expect = {"led1 off"}, .until = {"ready"}}, 3, false,
       "--expect 'led1 off' (1 of 1) was not met before the --until line '12.500 uart1 \"ready\\r\\n\"'"},
      {"any of several until patterns stops", {.until = {"never", "can"}}, 4, true, ""},
      {"an until never seen is no failure", {.until = {"never"}, .allow_assert = true}, 6, true, ""},
      {"ECMAScript syntax", {.expect = {"\\bled\\d\\s(?:on|off)$"}, .allow_assert = true}, 6, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = run(c.options);
    EXPECT_EQ(out.fed, c.fed);
    EXPECT_EQ(out.ok, c.ok);
    // Passing cases give an empty part, which any text contains, so their reason is not pinned.
    EXPECT_THAT(out.reason, HasSubstr(c.reason));
    // The reason has to stay on one line, even when it quotes a timeline line.
    EXPECT_EQ(out.reason.find('\n'), std::string::npos);
  }
}

TEST(Expectations, LinesAfterTheStopChangeNothing) {
  Expectations e = make({.expect = {"late"}, .fail_on = {"bad"}, .until = {"stop"}});
  EXPECT_FALSE(e.feed("1.000 rtt \"go\""));
  EXPECT_TRUE(e.feed("2.000 rtt \"stop\""));
  // This line would meet the expectation, match fail-on and trip the assert check, all at once.
  // `feed` still answers true, and the verdict stays the one from the stop.
  EXPECT_TRUE(e.feed("3.000 rtt \"late bad assert_failed\""));
  EXPECT_THAT(e.verdict().reason, HasSubstr("--expect 'late' (1 of 1) was not met before the --until line"));
}

TEST(Expectations, FeedsObservationsAsPrinted) {
  // Anchored at both ends, so the whole printed form is checked: 1'500'000'000 ps is 1.5 ms,
  // printed as 1.500.
  Expectations e = make({.expect = {"^1\\.500 led2 on$"}});
  e.feed(vboard::Observation{1'500'000'000, "led2", "on", ""});
  EXPECT_TRUE(e.verdict().ok);
}

TEST(Expectations, BadPatternsAreUsageErrors) {
  Expectations e;
  EXPECT_THAT(e.expect("led1 (on"), HasSubstr("--expect: 'led1 (on' is not a valid regular expression"));
  EXPECT_THAT(e.fail_on("[z-a]"), HasSubstr("--fail-on: '[z-a]'"));
  EXPECT_THAT(e.until("*"), HasSubstr("--until: '*'"));
  EXPECT_EQ(e.expect(""), "");  // matches any line
  EXPECT_FALSE(e.feed("0.000 led1 on"));
  // Also shows that the rejected patterns were not kept: a stored `led1 (on` would still be
  // waiting to be met.
  EXPECT_TRUE(e.verdict().ok);
}

TEST(Expectations, LongLinesAreSearchedInTheirFirstBytes) {
  // A long serial burst under patterns that recurse per character must not
  // overflow the stack; the assert check still sees the whole line.
  const std::string burst = "1.000 uart1 \"" + std::string(1'000'000, 'a') + " assert_failed\"";
  {
    // No `z` occurs in the line, so fail-on cannot match, and the stop must come from the assert
    // check, whose text lies a million characters in.
    Expectations e = make({.fail_on = {"uart1 \"(a|b)*z"}});
    EXPECT_TRUE(e.feed(burst));
    EXPECT_THAT(e.verdict().reason, HasSubstr("a parameter check failed"));
    EXPECT_LT(e.verdict().reason.size(), 400u);  // the line is quoted in part
  }
  {
    Expectations e = make({.expect = {"uart1 \".*z"}, .allow_assert = true});
    EXPECT_FALSE(e.feed(burst));
    // A pattern may have missed only because the search was cut short, so the reason for the unmet
    // expectation mentions it.
    EXPECT_THAT(e.verdict().reason, HasSubstr("(lines searched in their first 4096 bytes only: 1)"));
  }
  {
    // Matches within the searched part, so the cut does no harm.
    Expectations e = make({.expect = {"^1\\.000 uart1 \"a+"}, .allow_assert = true});
    e.feed(burst);
    EXPECT_TRUE(e.verdict().ok);
  }
}

}  // namespace
