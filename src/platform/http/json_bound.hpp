#pragma once
// A cheap upper bound on the values of a JSON text, for transports that read
// an answer into a generic tree. Such a tree takes tens of bytes a value, so
// an answer of small values (`[0,0,0,...]`) would grow many times its size;
// checking the bound first keeps the tree within a small multiple of the text
// for any answer a real peer sends.

#include <cstddef>
#include <string_view>

namespace platform::http {

// One, plus one per ',', '[' and '{' outside strings: never fewer than the
// values the text holds, whatever it holds. Linear, allocation-free.
std::size_t json_values_at_most(std::string_view text);

}  // namespace platform::http
