// Anchor of the toolkit library, which may otherwise be empty.
namespace varnel::toolkit {}
