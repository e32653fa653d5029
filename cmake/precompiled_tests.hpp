// The networking headers and the test framework, for the test programs.
#include "precompiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
