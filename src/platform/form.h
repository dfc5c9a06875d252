#pragma once
// placeholder: being written
#include "platform/application.h"
namespace ui { class Form {}; class Image; class Label; class Gauge; class Memo; }
