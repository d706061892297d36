runAll();
