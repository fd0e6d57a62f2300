#pragma once
// AppKit stand-in: screens, windows and their views, controls, menus, events. Simulated in memory.
// This header brings every part; each part has its own header (appkit_<part>.h).
// Window and view objects are touched on the main thread only (platform::runloop::RunLoop::isMainThread),
// as in AppKit; the registry of live views and the global facts may be read from any thread.
#include "platform/appkit_application.h"
#include "platform/appkit_controls.h"
#include "platform/appkit_events.h"
#include "platform/appkit_images.h"
#include "platform/appkit_menus.h"
#include "platform/appkit_screens.h"
#include "platform/appkit_views.h"
#include "platform/appkit_windows.h"
