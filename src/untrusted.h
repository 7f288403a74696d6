#pragma once
#include <cstdint>
#include "context.h"
int untrusted_clean(VarnexContext *ctx, uint32_t lock_min);
int untrusted_unlock(VarnexContext *ctx, uid_t uid);
