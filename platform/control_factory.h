#pragma once
// Creates the widget for one control of a dialog template, placed and styled as the template says.
#include "platform/dialog_units.h"
#include "platform/resources.h"

class QWidget;

QWidget* CreateControl(const DlgItemTemplate& item, const DialogBaseUnits& units, QWidget* parent);
