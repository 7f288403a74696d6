#pragma once
#include <cstdint>
#include "context.h"
int trusted_clean(VarnexContext *ctx, uint32_t lock_min);
