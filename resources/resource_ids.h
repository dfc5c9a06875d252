// Identifiers shared by the resource script and the code that loads the resources.
#pragma once

// The program icon, also the splash window's icon (a named resource).
#define MAINICON_NAME "MAINICON"

// The splash picture: 301 x 301, 32 bpp, straight alpha, bottom-up DIB.
#define IDB_SPLASH 101
