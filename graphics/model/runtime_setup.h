// What the picture run time puts in place for the document: its window
// view services, its action run time (expressions against the tags and
// the kinds' effects), its script host (picture machines and the compile
// step)
// and its classes (window controls, ActiveX objects, plug-in objects) in
// the picture class table. Every program or test linking
// gfx_model has this done before main: gfx_model's users are linked with
// the anchor below, which keeps runtime_setup.cc and its installer.
#pragma once

#include "platform/core/archive.h"

// The run time's classes added to a table.
void AddRuntimeClasses(plat::ClassTable& table);

// Installs the window view services, the action run time and the script
// host and adds the run time's classes to ModelClassTable(); once per
// process, later calls do nothing.
void InstallPictureRuntime();

extern "C" const int gfx_picture_runtime_anchor;
