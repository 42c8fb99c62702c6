// Floats with six decimals, as the interpreter's format(x, ".6f") and
// format(x, ".6e") write them, byte for byte and for every double: the exact
// binary value rounded to nearest with ties to even, "-" on every negative
// value (-0.0 and values that round to zero included), two exponent digits
// at least, and the words nan (of either sign), inf and -inf.
//
// These texts are stored (history entries) and hashed (canonical JSON), so
// they must never drift from the interpreter's; calling into the interpreter
// for each number is what they replace, because it is the slow part.
#pragma once
#include <cstddef>
#include <string>

namespace qv {

// Room for either text of any double (309 integer digits, a sign, the point
// and six decimals), to spare.
inline constexpr std::size_t kSixDecimalsRoom = 328;

// The text written at `out`, which has kSixDecimalsRoom bytes of room; the
// end of the text is returned.
char* write_fixed6(char* out, double value);       // format(value, ".6f")
char* write_scientific6(char* out, double value);  // format(value, ".6e")

void append_fixed6(std::string& out, double value);
void append_scientific6(std::string& out, double value);

}  // namespace qv
