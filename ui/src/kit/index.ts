export { classNames, parseIsoDateMs } from './classNames';
export { Button, Spinner, FullScreenLoading, PageLoading } from './Button';
export { Modal, ConfirmModal, SideDrawer } from './Modal';
export { Input, Select, Textarea, ClearLabelProvider } from './Input';
export { Table, type Column } from './Table';
export { Badge, Card, EmptyState, StatusChip, UserAvatar, Skeleton } from './Display';
export { ToastProvider, useToast, actionToastStore, ActionToastView, undoToast, UNDO_TOAST_MS } from './Toast';
export { useIsOnline } from './online';
export { useFocusTrap, isTopmostOverlay } from './focus';
