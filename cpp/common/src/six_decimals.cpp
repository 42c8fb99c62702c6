#include "qv/six_decimals.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

// The common magnitudes are written from exact integer arithmetic: a double
// is m * 2^e with m below 2^53, so the six-decimal rounding of its exact
// value is an integer division (or a product with a power of ten and a
// shift) that fits in 128 bits, with the remainder deciding the rounding.
// Everything else (huge and tiny magnitudes) goes to std::to_chars, which
// is exact too but slower: its tables serve every exponent. A compiler
// without 128-bit integers sends every value there.
namespace qv {

namespace {

#if defined(__SIZEOF_INT128__)
constexpr bool kFastPaths = true;
using u128 = unsigned __int128;
#else
constexpr bool kFastPaths = false;
using u128 = std::uint64_t;  // never used for arithmetic: the fast paths are off
#endif

constexpr std::uint64_t kPow10[] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
    10000000000000000000ULL,
};

constexpr std::uint64_t kMillion = kPow10[6];

// Fixed notation below this magnitude keeps a millionfold value under 2^64.
constexpr double kFixedFast = 1e13;
// Exponent notation from here up to 2^53 keeps every power of ten in reach
// of the table and every divisor under 2^64 (see scaled()).
constexpr double kScientificFastLow = 1e-12;
constexpr double kScientificFastHigh = 0x1p53;

struct Binary {
    std::uint64_t mantissa;  // the magnitude is mantissa * 2^exponent
    int exponent;
};

Binary decompose(double magnitude) {
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const int biased = static_cast<int>(bits >> 52 & 0x7FF);
    if (biased == 0) return {fraction, -1074};  // zero and subnormals
    return {fraction | std::uint64_t{1} << 52, biased - 1075};
}

// numerator / 2^shift rounded to nearest, ties to even; numerator < 2^127
// and the result below 2^64. Adding half a unit less one, and one more when
// the truncated quotient is odd, carries into the quotient exactly when the
// rounding goes up.
std::uint64_t shift_round(u128 numerator, int shift) {
    if (shift == 0) return static_cast<std::uint64_t>(numerator);
    if (shift >= 128) return 0;  // below half of one unit
    const auto odd = static_cast<unsigned>(numerator >> shift) & 1;
    return static_cast<std::uint64_t>((numerator + ((u128{1} << (shift - 1)) - 1 + odd)) >> shift);
}

// mantissa * 2^exponent / 10^power rounded to nearest, ties to even, for an
// exponent of at most 0 and a power from -19 up; the caller keeps the
// result and the divisor below 2^64.
std::uint64_t scaled(std::uint64_t mantissa, int exponent, int power) {
    if (power <= 0) return shift_round(u128{mantissa} * kPow10[-power], -exponent);
    const std::uint64_t divisor = kPow10[power] << -exponent;
    const std::uint64_t quotient = mantissa / divisor;
    const std::uint64_t remainder = mantissa - quotient * divisor;
    return quotient + (2 * remainder + (quotient & 1) > divisor ? 1 : 0);  // ties to even
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

[[gnu::always_inline]] inline char* write_pair(char* out, unsigned pair) {
    std::memcpy(out, kPairs + 2 * pair, 2);
    return out + 2;
}

// Exactly six digits, leading zeros kept.
[[gnu::always_inline]] inline char* write_six(char* out, std::uint32_t value) {
    out = write_pair(out, value / 10000);
    value %= 10000;
    out = write_pair(out, value / 100);
    return write_pair(out, value % 100);
}

// The number of decimal digits, 1 for zero.
int decimal_length(std::uint64_t value) {
    value |= 1;
    const int shorter = static_cast<int>(std::bit_width(value)) * 1233 >> 12;  // the length, or one less
    return shorter + (value >= kPow10[shorter] ? 1 : 0);
}

// The decimal digits of a value, no leading zeros ("0" for zero).
char* write_decimal(char* out, std::uint64_t value) {
    char* end = out + decimal_length(value);
    char* at = end;
    while (value >= 100) {
        at -= 2;
        std::memcpy(at, kPairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        std::memcpy(at - 2, kPairs + 2 * value, 2);
    } else {
        at[-1] = static_cast<char>('0' + value);
    }
    return end;
}

// The interpreter's words for the values that have no digits; null for a number.
const char* word(double value) {
    if (std::isnan(value)) return "nan";  // the sign of a NaN is not written
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return nullptr;
}

char* write_word(char* out, const char* text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

[[gnu::noinline]] char* write_general(char* out, double value, std::chars_format notation) {
    return std::to_chars(out, out + kSixDecimalsRoom, value, notation, 6).ptr;
}

}  // namespace

char* write_fixed6(char* out, double value) {
    if (const char* text = word(value)) return write_word(out, text);
    const double magnitude = std::fabs(value);
    if (!kFastPaths || !(magnitude < kFixedFast)) return write_general(out, value, std::chars_format::fixed);
    const auto [mantissa, exponent] = decompose(magnitude);
    // The exponent is negative here (the magnitude is below 2^44).
    const std::uint64_t millionths = shift_round(u128{mantissa} * kMillion, -exponent);
    *out = '-';
    out += std::signbit(value) ? 1 : 0;
    out = write_decimal(out, millionths / kMillion);
    *out++ = '.';
    return write_six(out, static_cast<std::uint32_t>(millionths % kMillion));
}

char* write_scientific6(char* out, double value) {
    if (const char* text = word(value)) return write_word(out, text);
    const double magnitude = std::fabs(value);
    if (!kFastPaths || !(magnitude >= kScientificFastLow && magnitude < kScientificFastHigh)) {
        if (magnitude == 0) return write_word(out, std::signbit(value) ? "-0.000000e+00" : "0.000000e+00");
        return write_general(out, value, std::chars_format::scientific);
    }
    const auto [mantissa, exponent] = decompose(magnitude);
    const int binary_log = 63 - std::countl_zero(mantissa) + exponent;
    // floor(binary_log * log10(2)): the decimal exponent, or one less.
    int decimal = (binary_log * 78913) >> 18;
    // Seven significant digits: the magnitude over 10^(decimal - 6), rounded;
    // a result of eight digits means the exponent was one short, or that
    // the rounding carried into the next power of ten.
    std::uint64_t digits = scaled(mantissa, exponent, decimal - 6);
    while (digits >= kPow10[7]) digits = scaled(mantissa, exponent, ++decimal - 6);
    if (digits < kMillion) return write_general(out, value, std::chars_format::scientific);  // not reached

    *out = '-';
    out += std::signbit(value) ? 1 : 0;
    *out++ = static_cast<char>('0' + digits / kMillion);
    *out++ = '.';
    out = write_six(out, static_cast<std::uint32_t>(digits % kMillion));
    *out++ = 'e';
    *out++ = decimal < 0 ? '-' : '+';
    const unsigned shown = static_cast<unsigned>(decimal < 0 ? -decimal : decimal);
    return shown < 100 ? write_pair(out, shown) : write_decimal(out, shown);
}

void append_fixed6(std::string& out, double value) {
    char text[kSixDecimalsRoom];
    out.append(text, static_cast<std::size_t>(write_fixed6(text, value) - text));
}

void append_scientific6(std::string& out, double value) {
    char text[kSixDecimalsRoom];
    out.append(text, static_cast<std::size_t>(write_scientific6(text, value) - text));
}

}  // namespace qv
