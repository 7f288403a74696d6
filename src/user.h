// ==== (issue5 placeholder; merged with trust registry declarations) ====
#pragma once
#include "context.h"
