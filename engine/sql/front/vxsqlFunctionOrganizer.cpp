// placeholder
#include "vxsqlFunctionOrganizer.h"
