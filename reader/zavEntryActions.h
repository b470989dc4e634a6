// The entry actions: the directory or the file a complete entry header
// stands for, made beneath the output directory.
#pragma once

struct ExtractionState;

// The actions for a complete entry header in state->name: the checks of its
// name, then the directory or the file it stands for. A file with content
// is left open as state->outputFile for the entry parser to fill.
void runEntryActions(ExtractionState *state);
