// placeholder
#include "vxsqlAggregates.h"
