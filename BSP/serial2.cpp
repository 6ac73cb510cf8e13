// Filled in with its issue.
