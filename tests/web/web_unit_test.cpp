// placeholder until the unit tests are written
#include <gtest/gtest.h>
