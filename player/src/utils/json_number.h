// Shortest round-trip spellings of floating-point numbers (internal to utils).
#pragma once

#include <string>

namespace player::json::detail {

// JSON spelling of the writer: shortest digits that read back to the same
// value, plain notation for moderate exponents and "1.5e-7" beyond them;
// integral values keep ".0" ("1.0"). The f32 form uses the float's own
// shortest digits (0.35f gives "0.35"). Values must be finite.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// Shortest digits in plain notation, never an exponent, ".0" added when there
// is no fraction ("1000.0", "0.0000001", "-0.0"): how error texts show floats.
std::string plain_f64(double v);

}  // namespace player::json::detail
