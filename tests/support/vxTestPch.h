// The headers nearly every test file includes, compiled once per test
// program: GoogleTest and the standard library account for most of what the
// compiler reads in a test file (see VX_PCH in cmake/VxProject.cmake).
#pragma once

#include <gtest/gtest.h>

#include "vxStdPch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
