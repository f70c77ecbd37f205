#pragma once
// The program's JSON layer: generic values, text reading, typed reading and
// compact writing. Include this, or only the part needed.

#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"
#include "platform/json/write.hpp"
