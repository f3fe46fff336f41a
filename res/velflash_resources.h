#pragma once
// The program's resource set: the three dialog templates, the string table and the icon.
#include "platform/resources.h"

const ResourceSet& VelFlashResources();
