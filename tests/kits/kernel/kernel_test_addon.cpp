// A tiny add-on for the add-on tests: a function that reads the add-on's
// own datum.
extern "C" {

int kn_test_addon_scale = 1;

int kn_test_addon_muladd(int a, int b) { return a * kn_test_addon_scale + b; }
}
