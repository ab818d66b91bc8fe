import { makePlaceholder } from './Placeholder';

export const Dashboard = makePlaceholder('navigation.dashboard');
export { Clients } from './Clients';
export { ClientDetail } from './ClientDetail';
export { Staff } from './Staff';
export { Classes } from './Classes';
export { Finances } from './Finances';
export { Routines } from './Routines';
export { RoutineBuilder } from './RoutineBuilder';
export { RoutineDetail } from './RoutineDetail';
export const Services = makePlaceholder('navigation.services');
export const Agenda = makePlaceholder('navigation.agenda');
export { Patients } from './services/Patients';
export const Availability = makePlaceholder('navigation.availability');
