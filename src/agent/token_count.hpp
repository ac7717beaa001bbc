// Token counting without a vocabulary: a pre-tokenizer cuts UTF-8 bytes into
// pieces by byte class and each piece costs ceil(length / 4) tokens (1 below
// 5 bytes, 2 below 9). The typed protocol and the dict-level side differ only
// in how bytes of 0x80 and above are treated, which is a template parameter.
//
// The pre-tokenizer is a byte automaton: one transition per byte, no
// backtracking and no data-dependent branches, so counting runs at a steady
// rate whatever the mix of classes. The transition function below is the one
// statement of the cutting rules; the counters run it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keldo::agent {

enum class NonAsciiRule {
  // Each non-ASCII character is a piece of its own (lead byte below 0xE0:
  // 2 bytes, below 0xF0: 3, else 4, cut short at the end of the text).
  OwnPiece,
  // Bytes of 0x80 and above are letters and join letter runs.
  Letter,
};

constexpr uint64_t piece_cost(size_t length) { return (static_cast<uint64_t>(length) + 3) / 4; }

namespace token_automaton {

// Byte classes. The letters that can follow an apostrophe in a contraction
// are told apart; every other letter is Letter.
enum Class : uint8_t {
  Letter,
  ContractionEnd,  // s d m t
  LowerL,
  LowerR,
  LowerV,
  LowerE,
  Digit,
  Space,  // SP HT LF FF CR
  Apostrophe,
  Symbol,
  Lead2,  // 0x80 to 0xDF
  Lead3,  // 0xE0 to 0xEF
  Lead4,  // 0xF0 to 0xFF
  kClassCount,
};
inline constexpr uint32_t kClassStride = 16;

// States. The digit of a run state is the run's length modulo 4; a byte
// appended at 0 starts another four bytes and costs one more token.
enum State : uint8_t {
  Boundary,  // the next byte starts a piece
  Letters0,
  Letters1,
  Letters2,
  Letters3,
  Spaces0,
  Spaces1,
  Spaces2,
  Spaces3,
  Symbols0,
  Symbols1,
  Symbols2,
  Symbols3,
  Digits1,
  Digits2,
  Digits3,  // digits in the current group of at most three
  Char1,
  Char2,
  Char3,  // bytes left of a non-ASCII character
  Apos,   // an apostrophe that starts a piece
  AposL,
  AposR,
  AposV,  // ' and the first letter of 'll, 're, 've
  kStateCount,
};

struct Step {
  uint8_t next;
  uint8_t cost;  // tokens added by this byte
};

constexpr bool is_letter(Class c, NonAsciiRule rule) {
  return c <= LowerE || (rule == NonAsciiRule::Letter && c >= Lead2);
}
constexpr bool is_symbol(Class c) { return c == Apostrophe || c == Symbol; }

constexpr uint8_t grow(uint8_t first_of_run, uint8_t state) {
  return static_cast<uint8_t>(first_of_run + ((state - first_of_run + 1) & 3));
}

// A byte of class c that begins a piece.
constexpr Step begin_piece(Class c, NonAsciiRule rule) {
  if (is_letter(c, rule)) return {Letters1, 1};
  switch (c) {
    case Digit:
      return {Digits1, 1};
    case Space:
      return {Spaces1, 1};
    case Apostrophe:
      return {Apos, 1};
    case Lead2:
      return {Char1, 1};
    case Lead3:
      return {Char2, 1};
    case Lead4:
      return {Char3, 1};
    default:
      return {Symbols1, 1};
  }
}

// The cutting rules: contraction at a piece start, letter run, one
// non-ASCII character, digit group of at most three, whitespace run, symbol
// run (which takes an apostrophe that starts no contraction).
constexpr Step step(NonAsciiRule rule, uint8_t s, Class c) {
  const auto run = [&](uint8_t first, bool same) -> Step {
    if (!same) return begin_piece(c, rule);
    return {grow(first, s), static_cast<uint8_t>(s == first ? 1 : 0)};
  };
  if (s >= Letters0 && s <= Letters3) return run(Letters0, is_letter(c, rule));
  if (s >= Spaces0 && s <= Spaces3) return run(Spaces0, c == Space);
  if (s >= Symbols0 && s <= Symbols3) return run(Symbols0, is_symbol(c));
  switch (s) {
    case Digits1:
    case Digits2:
      if (c == Digit) return {static_cast<uint8_t>(s + 1), 0};
      return begin_piece(c, rule);
    case Digits3:
      return begin_piece(c, rule);
    case Char1:
      return {Boundary, 0};
    case Char2:
    case Char3:
      return {static_cast<uint8_t>(s - 1), 0};
    case Apos:
      if (c == ContractionEnd) return {Boundary, 0};
      if (c == LowerL) return {AposL, 0};
      if (c == LowerR) return {AposR, 0};
      if (c == LowerV) return {AposV, 0};
      if (is_symbol(c)) return {Symbols2, 0};
      return begin_piece(c, rule);
    case AposL:
    case AposR:
    case AposV: {
      const Class want = s == AposL ? LowerL : LowerE;
      if (c == want) return {Boundary, 0};
      // No contraction: the apostrophe was a piece of its own and the
      // letter after it began a letter run, which this byte continues
      // or ends.
      Step after = step(rule, Letters1, c);
      after.cost = static_cast<uint8_t>(after.cost + 1);
      return after;
    }
    default:
      return begin_piece(c, rule);
  }
}

// What the end of the text adds in state s.
constexpr Step finish(uint8_t s) {
  if (s == AposL || s == AposR || s == AposV) return {Boundary, 1};
  return {Boundary, 0};
}

constexpr Class class_of(unsigned b, NonAsciiRule rule) {
  if (b >= 0x80) {
    if (rule == NonAsciiRule::Letter) return Letter;
    return b < 0xE0 ? Lead2 : b < 0xF0 ? Lead3 : Lead4;
  }
  if (b == 's' || b == 'd' || b == 'm' || b == 't') return ContractionEnd;
  if (b == 'l') return LowerL;
  if (b == 'r') return LowerR;
  if (b == 'v') return LowerV;
  if (b == 'e') return LowerE;
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return Letter;
  if (b >= '0' && b <= '9') return Digit;
  if (b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r') return Space;
  if (b == '\'') return Apostrophe;
  return Symbol;
}

// Flat tables indexed by state * kClassStride + class; `next` holds the
// next state already multiplied by the stride.
struct Tables {
  std::array<uint8_t, 256> classes{};
  std::array<uint16_t, kStateCount * kClassStride> next{};
  std::array<uint8_t, kStateCount * kClassStride> cost{};
  std::array<uint8_t, kStateCount> finish_cost{};
};

constexpr Tables make_tables(NonAsciiRule rule) {
  Tables t;
  for (unsigned b = 0; b < 256; ++b) t.classes[b] = class_of(b, rule);
  for (uint8_t s = 0; s < kStateCount; ++s) {
    for (uint8_t c = 0; c < kClassCount; ++c) {
      const Step st = step(rule, s, static_cast<Class>(c));
      const size_t i = s * kClassStride + c;
      t.next[i] = static_cast<uint16_t>(st.next * kClassStride);
      t.cost[i] = st.cost;
    }
    t.finish_cost[s] = finish(s).cost;
  }
  return t;
}

template <NonAsciiRule Rule>
inline constexpr Tables kTables = make_tables(Rule);

// Runs the automaton over bytes from state s (already multiplied by the
// stride); returns the state reached and adds the costs to total.
inline uint32_t run(const Tables& t, const unsigned char* bytes, size_t n, uint32_t s, uint64_t& total) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = s + t.classes[bytes[i]];
    total += t.cost[k];
    s = t.next[k];
  }
  return s;
}

}  // namespace token_automaton

template <NonAsciiRule Rule>
uint64_t count_tokens_exact(std::string_view text) {
  using namespace token_automaton;
  const Tables& t = kTables<Rule>;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  constexpr size_t kLanes = 4;
  if (n < 1024) {
    uint64_t total = 0;
    const uint32_t s = run(t, bytes, n, 0, total);
    return total + t.finish_cost[s / kClassStride];
  }

  // Each transition waits for the one before, so a single pass is bound by
  // the latency of a table load. Four parts run side by side instead, each
  // but the first started as if a piece began there, which holds at most
  // changes of byte class. Where it does not, the part's start is run again
  // from the state the part before ended in, until both runs reach the same
  // state, and the part's count is corrected by the difference.
  size_t bounds[kLanes + 1];
  bounds[0] = 0;
  bounds[kLanes] = n;
  for (size_t lane = 1; lane < kLanes; ++lane) {
    size_t i = n / kLanes * lane;
    const size_t limit = i + 64;
    while (i < limit && ((bytes[i] & 0xC0) == 0x80 || t.classes[bytes[i]] == t.classes[bytes[i - 1]])) {
      ++i;
    }
    bounds[lane] = i;
  }
  size_t common = n;
  for (size_t lane = 0; lane < kLanes; ++lane) {
    common = std::min(common, bounds[lane + 1] - bounds[lane]);
  }

  uint64_t total[kLanes];
  uint32_t s[kLanes];
  {
    const unsigned char* p0 = bytes + bounds[0];
    const unsigned char* p1 = bytes + bounds[1];
    const unsigned char* p2 = bytes + bounds[2];
    const unsigned char* p3 = bytes + bounds[3];
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    for (size_t i = 0; i < common; ++i) {
      const uint32_t k0 = s0 + t.classes[p0[i]];
      const uint32_t k1 = s1 + t.classes[p1[i]];
      const uint32_t k2 = s2 + t.classes[p2[i]];
      const uint32_t k3 = s3 + t.classes[p3[i]];
      t0 += t.cost[k0];
      t1 += t.cost[k1];
      t2 += t.cost[k2];
      t3 += t.cost[k3];
      s0 = t.next[k0];
      s1 = t.next[k1];
      s2 = t.next[k2];
      s3 = t.next[k3];
    }
    s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3;
    total[0] = t0, total[1] = t1, total[2] = t2, total[3] = t3;
  }
  for (size_t lane = 0; lane < kLanes; ++lane) {
    s[lane] =
        run(t, bytes + bounds[lane] + common, bounds[lane + 1] - bounds[lane] - common, s[lane], total[lane]);
  }

  uint64_t sum = total[0];
  uint32_t state = s[0];
  for (size_t lane = 1; lane < kLanes; ++lane) {
    uint32_t guessed = 0;
    uint64_t guessed_cost = 0;
    uint64_t true_cost = 0;
    size_t i = bounds[lane];
    const size_t end = bounds[lane + 1];
    for (; i < end && state != guessed; ++i) {
      const uint32_t c = t.classes[bytes[i]];
      guessed_cost += t.cost[guessed + c];
      guessed = t.next[guessed + c];
      true_cost += t.cost[state + c];
      state = t.next[state + c];
    }
    if (state == guessed) {
      sum += total[lane] - guessed_cost + true_cost;
      state = s[lane];
    } else {
      sum += true_cost;
    }
  }
  return sum + t.finish_cost[state / kClassStride];
}

uint64_t count_tokens_exact(std::string_view text, NonAsciiRule rule);

// count + per_record_overhead * max(0, line feeds - 3), modulo 2^64.
uint64_t count_tokens_with_overhead(std::string_view text, uint64_t per_record_overhead, NonAsciiRule rule);

// ceil(byte length / 4).
constexpr uint64_t estimate_tokens(std::string_view text) {
  const uint64_t n = text.size();
  return n / 4 + (n % 4 != 0 ? 1 : 0);
}

}  // namespace keldo::agent
