#include "recordclasses.h"

#include "zuvovexadetails.h"

void registerRecordClasses()
{
    CZUVOVexaDetails::registerPrototype();
}
