// A configuration header that wrongly reaches up to the engine.
#pragma once
#include "core/engine/RoomEngine.hpp"
#include "platform/Log.hpp"
