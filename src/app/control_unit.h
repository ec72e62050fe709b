// The control record through its unit: one sequential record of the 15
// items in file order, read at the start of the run and written back at its
// end.
#pragma once

#include "formats/control_record.h"

namespace varnel {

void readControlRecord(int unit, ControlRecord& record);
void writeControlRecord(int unit, const ControlRecord& record);
// The record as the file's new content, put in the old file's place and
// stored; false where the file is to be written over in place instead.
bool replaceControlFile(int unit, const ControlRecord& record);

}  // namespace varnel
