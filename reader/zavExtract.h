// Extraction of an archive's data region: the run from the block reader
// through the inflater and the entry parser, and the archive reader's
// answers to the run's events.
#pragma once

#include "qelErrors.h"
#include "zavArchive.h"
#include "zavExtractionState.h"
#include "zavOutputTree.h"

QELStatus extractArchive(const ArchiveTrailer &trailer, void *keyContext, CreatedPath **createdPaths,
                         const char *archivePath, const char *outputDirectory,
                         ExtractionCallback callback, void *userData);

// The reader's callback: asks before an existing file is overwritten and
// reports each entry that failed.
QELStatus onExtractionEvent(void *reserved, ExtractionEvent *event, void *userData);
