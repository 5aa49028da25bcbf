#pragma once

// One definition of the frontmost application for the whole program.
#include "Platform/Services/RunningApplication.h"
