// PanicException is declared with the internal failures it carries.
#pragma once

#include "runtime/internal_failure.hpp"
