// Channels between tasks: unbounded_channel<T>() and channel<T>(capacity).
#pragma once

#include "rt/bounded_channel.h"
#include "rt/unbounded_channel.h"
