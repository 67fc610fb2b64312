// Resource numbers shared by the resource script and the code that loads
// them; plain defines, since the resource compiler reads this file too.
#pragma once

#define KOVRA_ICON_RESOURCE 101
