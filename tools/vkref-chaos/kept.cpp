// SPDX-License-Identifier: BSD-2-Clause
// kept.cpp - what is kept of a run's output, and how it is shown.
//
// Of each line only its first and last Clip::kClip bytes are held, so
// that a run's memory here is bounded whatever it writes, and what says
// where, at the end of a report, is kept whatever the report's length.
// Nothing a program wrote reaches the terminal as it came: control
// characters, C1 ones included, and bytes that are not UTF-8 show as '?'.
#include "chaos.h"

#include <algorithm>

namespace chaos {
namespace {

// The UTF-8 character at s[i]: its length, or 0 if none is whole there;
// `part` is set when what is there could be the start of one.
std::size_t char_at(std::string_view s, std::size_t i, char32_t &cp,
                    bool &part) {
  const auto c = static_cast<unsigned char>(s[i]);
  part = false;
  std::size_t n;
  char32_t least;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1fu, least = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0fu, least = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3fu);
  }
  if (k < n) {
    part = true;
    return 0;
  }
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

// shown(), for a piece cut out of a line: a character the cut before it
// split is left out, and so is one the cut after it split.
std::string shown_piece(std::string_view raw, bool cut_before,
                        bool cut_after) {
  std::size_t i = 0;
  if (cut_before)
    while (i < raw.size() && i < 3 &&
           (static_cast<unsigned char>(raw[i]) & 0xc0) == 0x80)
      ++i;
  std::string s;
  s.reserve(raw.size() - i);
  while (i < raw.size()) {
    char32_t cp;
    bool part;
    const std::size_t n = char_at(raw, i, cp, part);
    if (n == 0 && part && cut_after) break;
    if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      s += '?';
      i += n == 0 ? 1 : n;
      continue;
    }
    s.append(raw, i, n);
    i += n;
  }
  return s;
}

// s, cut to `cols` characters, with "..." where it was cut.
std::string fit(std::string s, std::size_t cols) {
  std::size_t chars = 0, keep = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
    if (++chars == cols - 2) keep = i;  // where "..." would begin
  }
  if (chars > cols) s.replace(keep, std::string::npos, "...");
  return s;
}

std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

bool digits(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789") == std::string_view::npos;
}

// GoogleTest's own lines: "[ RUN      ]", "[  FAILED  ]", "[----------]".
bool test_marker(std::string_view l) {
  return l.size() >= 12 && l[0] == '[' && l[11] == ']' &&
         l.substr(1, 10).find_first_not_of(" ABCDEFGHIJKLMNOPQRSTUVWXYZ=-") ==
             std::string_view::npos;
}

bool failure_line(std::string_view l) { return l.ends_with(": Failure"); }

// ctest -V puts "N: " in front of each line of test N.
std::size_t ctest_prefix(std::string_view l) {
  const std::size_t colon = l.find(": ");
  return colon != std::string_view::npos && digits(l.substr(0, colon))
             ? colon + 2
             : 0;
}

// A report's part that says where, split off what comes before it:
// checked mode's "... (at SITE, thread TID)", or a stall's sleepers,
// "...: thread TID on 0xWCHAN at SITE; thread ...".
struct Where {
  std::string_view before, where;
};

std::optional<Where> where_of(std::string_view line) {
  std::string_view body = line;
  // The kernel's " [chaos seed N]": the result line names the seed.
  if (const std::size_t tag = body.rfind(" [chaos seed ");
      tag != std::string_view::npos && body.ends_with("]") &&
      digits(body.substr(tag + 13, body.size() - tag - 14)))
    body = body.substr(0, tag);
  if (body.ends_with(")")) {
    const std::size_t thread = body.rfind(", thread ");
    const std::size_t at = thread == std::string_view::npos
                               ? thread
                               : body.rfind(" (at ", thread);
    if (at != std::string_view::npos &&
        digits(body.substr(thread + 9, body.size() - thread - 10)))
      return Where{body.substr(0, at),
                   body.substr(at + 2, body.size() - at - 3)};
  }
  if (const std::size_t stall = body.find("stall: ");
      stall != std::string_view::npos) {
    const std::size_t first = body.find(": thread ", stall);
    if (first != std::string_view::npos)
      return Where{body.substr(0, first + 1), body.substr(first + 2)};
  }
  return std::nullopt;
}

}  // namespace

std::string shown(std::string_view raw) {
  return shown_piece(raw, false, false);
}

void Clip::add(char c) {
  ++size_;
  if (head_.size() < kClip) {
    head_ += c;
  } else if (tail_.size() < kClip) {
    tail_ += c;
  } else {
    tail_[ring_at_] = c;
    ring_at_ = (ring_at_ + 1) % kClip;
  }
}

void Clip::clear() {
  head_.clear();
  tail_.clear();
  size_ = ring_at_ = 0;
}

std::string Clip::text() const {
  std::string tail = tail_.substr(ring_at_) + tail_.substr(0, ring_at_);
  const bool cut = size_ > head_.size() + tail.size();
  if (!cut) {
    tail.insert(0, head_);
    while (!tail.empty() && tail.back() == '\r') tail.pop_back();
    return shown(tail);
  }
  while (!tail.empty() && tail.back() == '\r') tail.pop_back();
  return shown_piece(head_, false, true) + " ... " +
         shown_piece(tail, true, false);
}

void Output::err(const char *p, std::size_t n) {
  for (; n > 0; ++p, --n) {
    if (started_ && !err_kept_.empty()) return;  // nothing more to learn
    if (*p == '\n') err_line();
    else err_.add(*p);
  }
}

void Output::out(const char *p, std::size_t n) {
  for (; n > 0; ++p, --n) {
    if (started_ && test_ == Test::done) return;
    if (*p == '\n') out_line();
    else out_.add(*p);
  }
}

void Output::err_ended() {
  if (!err_.empty()) err_line();
}

void Output::out_ended() {
  if (!out_.empty()) out_line();
  if (test_ == Test::reading) test_ = Test::done;
}

void Output::err_line() {
  const std::string l = err_.text();
  err_.clear();
  if (l.find(kBanner) != std::string::npos) started_ = true;
  else if (err_kept_.empty() && !l.empty()) err_kept_ = l;
}

void Output::out_line() {
  const std::string whole = out_.text();
  out_.clear();
  std::string_view l = whole;
  if (l.find(kBanner) != std::string_view::npos) started_ = true;
  switch (test_) {
    case Test::seeking:
      if (!failure_line(l)) return;
      prefix_ = l.substr(0, ctest_prefix(l));
      failure_ = l.substr(prefix_.size());
      test_ = Test::reading;
      return;
    case Test::reading:
      if (!l.starts_with(prefix_)) {
        test_ = Test::done;
        return;
      }
      l.remove_prefix(prefix_.size());
      if (test_marker(l) || failure_line(l)) {
        test_ = Test::done;
        return;
      }
      // FAIL() and ADD_FAILURE() say "Failed" before the test's words.
      if (message_empty_ && l == "Failed") return;
      l.remove_prefix(std::min(l.find_first_not_of(' '), l.size()));
      if (l.empty()) return;
      if (!message_empty_) message_.add(' ');
      message_.add(l);
      message_empty_ = false;
      return;
    case Test::done:
      return;
  }
}

Kept Output::kept() const {
  if (!err_kept_.empty()) return Kept{err_kept_, {}};
  if (test_ == Test::seeking) return {};
  return Kept{failure_, message_empty_ ? std::string() : message_.text()};
}

std::vector<std::string> result_lines(const std::string &head,
                                      const Kept &kept) {
  if (kept.line.empty()) return {fit(head, kColumns)};
  std::string first = head + ": " + kept.line;
  if (!kept.message.empty()) {
    // The failure's file without its directories, if that makes it fit.
    const std::size_t slash = kept.line.rfind('/');
    if (columns(first) > kColumns && slash != std::string::npos)
      first = head + ": " + kept.line.substr(slash + 1);
    return {fit(first, kColumns), "    " + kept.message};
  }
  if (columns(first) <= kColumns) return {first};
  if (const auto w = where_of(kept.line))
    return {fit(head + ": " + std::string(w->before), kColumns),
            "    " + std::string(w->where)};
  return {fit(first, kColumns)};
}

}  // namespace chaos
