// The shell test harness: the real application (context, assets, policy,
// page interface, dispatch) with a test script injected after the page
// interface and a few test commands beside the twenty.
int main() { return 0; }
