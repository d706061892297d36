// Closes the scope that common.js opens.
})();
