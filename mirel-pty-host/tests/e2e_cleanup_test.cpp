// End-to-end tests follow.
#include <gtest/gtest.h>
