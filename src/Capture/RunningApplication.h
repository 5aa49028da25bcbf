#pragma once

// The frontmost application is described by the platform layer.
#include "Platform/RunningApplication.h"
