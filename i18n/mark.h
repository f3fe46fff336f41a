#pragma once
// Marks an English text for translation without translating it: the text stays what it is, and
// xgettext (keyword N_) takes it into po/velflash.pot. The core (device/, image/, update/) marks
// its texts with it and keeps emitting them in English; the front ends translate them when they
// show them (i18n/i18n.h).
#ifndef N_
#define N_(english) english
#endif
