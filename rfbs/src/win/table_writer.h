// Filling an item table (rfbs/win.h) row by row: the in-view windows' tables
// read as one line per item, options after it.
#pragma once
#include "rfbs/win.h"

// Appends items; the setters fill in the bracketed options of the last one.
struct tableWriter_t {
  winStep_t* t;
  int n = 0;
  tableWriter_t& add(int op, const char* text = nullptr) {
    t[n] = winStep_t{};
    t[n].op = op;
    t[n].text = text;
    n++;
    return *this;
  }
  winStep_t& last() { return t[n - 1]; }
  tableWriter_t& gap(int x) { return last().x = x, *this; }
  tableWriter_t& x(int v) { return last().x = v, *this; }
  tableWriter_t& y(int v) { return last().y = v, *this; }
  tableWriter_t& size(int v) { return last().fontSize = v, *this; }
  tableWriter_t& var(const char* v) { return last().varname = v, *this; }
  tableWriter_t& act(objHandler_t f, int32_t arg = 0) { return last().doit = f, last().arg = arg, *this; }
  tableWriter_t& key(uint32_t k) { return last().shortcut = k, *this; }
  tableWriter_t& image(blt_t* b) { return last().blt = b, *this; }
  tableWriter_t& colour(uint8_t c) { return last().colour = c, *this; }
  tableWriter_t& mid() { return last().flags |= STEP_MID, *this; }
  tableWriter_t& restore(int op, int dx, int dy) { return add(op).x(dx).y(dy); }
  tableWriter_t& keyButton(const char* text, objHandler_t f, int32_t arg) {
    return add(wsButton, text).gap(2).size(12).act(f, arg);
  }
};
