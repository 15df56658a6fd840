// An engine header may include configuration: this one is fine.
#pragma once
#include "core/config/Policy.hpp"
