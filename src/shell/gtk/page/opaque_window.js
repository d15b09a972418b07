// A see-through window on a screen without a compositor is opaque: the page learns it before its styles
// apply, and paints its own background to the edges.
document.documentElement.dataset.opaqueWindow = '';
